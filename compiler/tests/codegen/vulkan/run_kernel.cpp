// Runs a kernel written by the GPU target on the machine's CPU Vulkan device:
// creates the compute pipeline from the module, binds a storage buffer of 64
// 32-bit elements to descriptor set 0, binding 0, dispatches one workgroup
// and prints every element, one a line, as an integer ("int") or a float
// ("float", with "%.9g", a NaN as "nan"). The tests start it as a child
// process, because a Vulkan driver may crash rather than fail on a module it
// cannot take.
//
// Usage: run_kernel <module.spv> int|float
// Exit status 0 with the elements on standard output; 1 with a message on
// standard error when any step fails.

#include <vulkan/vulkan.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t element_count = 64;
// What every element holds before the kernel runs, so an element the
// kernel leaves alone shows.
constexpr std::uint32_t untouched = 0xDEADBEEF;

// Prints the failing step and the numeric VkResult to standard error and returns 1, so a caller
// can return its result directly as the process exit status.
int fail(const std::string& step, VkResult result) {
  std::fprintf(stderr, "%s failed (VkResult %d)\n", step.c_str(), static_cast<int>(result));
  return 1;
}

// Uses the call's own source text as the step name, and returns from the enclosing function, so it
// only fits functions that return the int exit status. The do/while(false) wrapper makes the macro
// act as one statement, even after an unbraced if.
#define CHECK(call)                                      \
  do {                                                   \
    VkResult result_ = (call);                           \
    if (result_ != VK_SUCCESS) return fail(#call, result_); \
  } while (false)

// Runs every step in dependency order: load the module, then instance, device, queue, buffer and
// memory, pipeline, descriptors, commands, submit, wait and print. Returns the exit status.
int run(const std::string& path, bool floats) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The iterators read through the stream buffer and do not set the stream's state. So a set
  // failbit without eofbit here means the file could not be opened.
  if (!file && !file.eof()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  // A SPIR-V module is a sequence of 32-bit words, so a byte count that is not a multiple of 4 is
  // refused. For example, 10 bytes leaves a remainder of 2.
  if (bytes.empty() || bytes.size() % 4 != 0) {
    std::fprintf(stderr, "%s is not a SPIR-V module\n", path.c_str());
    return 1;
  }
  // Copies the bytes into 32-bit words so that pCode points at uint32_t storage. A string buffer
  // carries no such alignment promise.
  std::vector<std::uint32_t> code(bytes.size() / 4);
  std::memcpy(code.data(), bytes.data(), bytes.size());

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "run_kernel";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  CHECK(vkCreateInstance(&instance_info, nullptr, &instance));

  std::uint32_t device_count = 0;
  // The usual two-call pattern: the first call only counts the devices, and the second fills a
  // vector of that size.
  CHECK(vkEnumeratePhysicalDevices(instance, &device_count, nullptr));
  std::vector<VkPhysicalDevice> devices(device_count);
  CHECK(vkEnumeratePhysicalDevices(instance, &device_count, devices.data()));
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  // The first CPU device that reports at least Vulkan 1.3 is taken. Other device types are never
  // chosen, even when present.
  for (VkPhysicalDevice candidate : devices) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(candidate, &properties);
    if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && properties.apiVersion >= VK_API_VERSION_1_3) {
      physical = candidate;
      break;
    }
  }
  if (physical == VK_NULL_HANDLE) {
    std::fprintf(stderr, "no CPU Vulkan 1.3 device\n");
    return 1;
  }

  std::uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
  // family_count serves as a "none found" marker, since no real index can equal it.
  std::uint32_t family = family_count;
  for (std::uint32_t i = 0; i < family_count; ++i) {
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
      family = i;
      break;
    }
  }
  if (family == family_count) {
    std::fprintf(stderr, "no compute queue\n");
    return 1;
  }

  // The priority must outlive vkCreateDevice, which reads it through pQueuePriorities.
  float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  VkDevice device = VK_NULL_HANDLE;
  CHECK(vkCreateDevice(physical, &device_info, nullptr, &device));
  VkQueue queue = VK_NULL_HANDLE;
  vkGetDeviceQueue(device, family, 0, &queue);

  // 64 elements of 4 bytes each, so the buffer is 256 bytes.
  const VkDeviceSize size = element_count * sizeof(std::uint32_t);
  VkBufferCreateInfo buffer_info{};
  buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  buffer_info.size = size;
  buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer = VK_NULL_HANDLE;
  CHECK(vkCreateBuffer(device, &buffer_info, nullptr, &buffer));
  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(device, buffer, &requirements);
  VkPhysicalDeviceMemoryProperties memory_properties;
  vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties);
  const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  std::uint32_t memory_type = memory_properties.memoryTypeCount;
  // Bit i of memoryTypeBits allows memory type i. The type must be both host-visible and
  // host-coherent, so the mapped pointer can be filled and read with no flush or invalidate calls.
  for (std::uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
    if ((requirements.memoryTypeBits & (1u << i)) &&
        (memory_properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
      memory_type = i;
      break;
    }
  }
  if (memory_type == memory_properties.memoryTypeCount) {
    std::fprintf(stderr, "no host-visible memory\n");
    return 1;
  }
  VkMemoryAllocateInfo allocate_info{};
  allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The allocation uses the driver's required size, which may exceed the 256 bytes the buffer
  // itself asked for.
  allocate_info.allocationSize = requirements.size;
  allocate_info.memoryTypeIndex = memory_type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  CHECK(vkAllocateMemory(device, &allocate_info, nullptr, &memory));
  CHECK(vkBindBufferMemory(device, buffer, memory, 0));
  void* mapped = nullptr;
  CHECK(vkMapMemory(device, memory, 0, size, 0, &mapped));
  auto* elements = static_cast<std::uint32_t*>(mapped);
  // Writes the marker value into every element before the kernel runs.
  for (std::uint32_t i = 0; i < element_count; ++i) elements[i] = untouched;

  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // codeSize is counted in bytes, not words.
  module_info.codeSize = bytes.size();
  module_info.pCode = code.data();
  VkShaderModule shader = VK_NULL_HANDLE;
  CHECK(vkCreateShaderModule(device, &module_info, nullptr, &shader));

  // Must match the module's descriptor set 0, binding 0, or pipeline creation may fail.
  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  VkDescriptorSetLayoutCreateInfo set_layout_info{};
  set_layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_layout_info.bindingCount = 1;
  set_layout_info.pBindings = &binding;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  CHECK(vkCreateDescriptorSetLayout(device, &set_layout_info, nullptr, &set_layout));
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  CHECK(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout));

  VkComputePipelineCreateInfo pipeline_info{};
  pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline_info.stage.module = shader;
  // The pipeline looks up an entry point named "main" in the module.
  pipeline_info.stage.pName = "main";
  pipeline_info.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  CHECK(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline));

  // The pool holds exactly one set with one storage-buffer descriptor, which is all this run
  // allocates.
  VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
  VkDescriptorPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &pool_size;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  CHECK(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool));
  VkDescriptorSetAllocateInfo set_info{};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = pool;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  CHECK(vkAllocateDescriptorSets(device, &set_info, &set));
  // Describes the whole buffer: offset 0 and all 256 bytes.
  VkDescriptorBufferInfo described{buffer, 0, size};
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = set;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  write.pBufferInfo = &described;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);

  // Flags are left at 0 because the command buffer is recorded and submitted only once.
  VkCommandPoolCreateInfo command_pool_info{};
  command_pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  command_pool_info.queueFamilyIndex = family;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  CHECK(vkCreateCommandPool(device, &command_pool_info, nullptr, &command_pool));
  VkCommandBufferAllocateInfo command_info{};
  command_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  command_info.commandPool = command_pool;
  command_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  command_info.commandBufferCount = 1;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  CHECK(vkAllocateCommandBuffers(device, &command_info, &commands));
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  CHECK(vkBeginCommandBuffer(commands, &begin));
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
  // Dispatches a single workgroup. How many invocations that gives is fixed by the local size
  // declared in the module.
  vkCmdDispatch(commands, 1, 1, 1);
  // Makes the shader's writes visible to host reads once the fence signals. Without it, the
  // printed elements could predate the kernel's writes.
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                       nullptr, 0, nullptr);
  CHECK(vkEndCommandBuffer(commands));

  // The fence starts unsignaled, so the wait below lasts until the submission finishes.
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence fence = VK_NULL_HANDLE;
  CHECK(vkCreateFence(device, &fence_info, nullptr, &fence));
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  CHECK(vkQueueSubmit(queue, 1, &submit, fence));
  // The timeout is in nanoseconds, here 20 seconds. A timeout returns VK_TIMEOUT rather than
  // VK_SUCCESS, so CHECK reports it and exits with 1.
  CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, 20'000'000'000ull));

  for (std::uint32_t i = 0; i < element_count; ++i) {
    // The check compares raw bits and runs before the mode is considered. A kernel that stores
    // exactly the marker pattern therefore prints "untouched" in both modes.
    if (elements[i] == untouched) {
      std::printf("untouched\n");
    } else if (floats) {
      float value;
      // memcpy reinterprets the 32 bits as a float without breaking aliasing rules.
      std::memcpy(&value, &elements[i], sizeof value);
      // A NaN is "nan" whatever its sign bit, as the language writes it.
      if (std::isnan(value)) {
        std::printf("nan\n");
      } else {
        // Nine significant digits are enough to tell any two floats apart. For example, 0.1f
        // prints as 0.100000001.
        std::printf("%.9g\n", static_cast<double>(value));
      }
    } else {
      // Reading the bits as int32_t gives two's-complement values, so 0xFFFFFFFF prints as -1.
      std::printf("%d\n", static_cast<int>(static_cast<std::int32_t>(elements[i])));
    }
  }

  // Objects are destroyed after their users. Destroying the command pool frees its command buffer,
  // and destroying the descriptor pool frees its set. Memory is unmapped before it is freed, and
  // the device goes before the instance.
  vkDestroyFence(device, fence, nullptr);
  vkDestroyCommandPool(device, command_pool, nullptr);
  vkDestroyDescriptorPool(device, pool, nullptr);
  vkDestroyPipeline(device, pipeline, nullptr);
  vkDestroyPipelineLayout(device, layout, nullptr);
  vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
  vkDestroyShaderModule(device, shader, nullptr);
  vkUnmapMemory(device, memory);
  vkFreeMemory(device, memory, nullptr);
  vkDestroyBuffer(device, buffer, nullptr);
  vkDestroyDevice(device, nullptr);
  vkDestroyInstance(instance, nullptr);
  return 0;
}

}  // namespace

// Any argument count other than two, or a mode other than "int" or "float", prints the usage line
// and exits with 1. Otherwise run's result becomes the exit status.
int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[2]) != "int" && std::string(argv[2]) != "float")) {
    std::fprintf(stderr, "usage: run_kernel <module.spv> int|float\n");
    return 1;
  }
  return run(argv[1], std::string(argv[2]) == "float");
}
