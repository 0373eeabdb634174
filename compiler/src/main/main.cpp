// tavc, the Zelk compiler: builds, runs and tests Zelk programs, creates
// projects, prints easy-syntax conversions and adds or removes packages.

#include "main/commands.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  platform::start_program();
  // A test run builds one file after another in this process.
  platform::tune_allocator_for_builds();
  return tavc::main(argc, argv);
}
