// tavc, the Zelk compiler: builds, runs and tests Zelk programs, creates
// projects, prints easy-syntax conversions and adds or removes packages.

#include "main/commands.hpp"

int main(int argc, char** argv) { return tavc::main(argc, argv); }
