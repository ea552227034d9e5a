/*
 * Passes the arguments after the program name to the helper's main routine and returns its result
 * as exit status.
 */
#include "consensus-maintenance/ConsensusMaintenance.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return tess::consensusMaintenanceMain(argc > 0 ? argv[0] : "tessellarium-consensus-maintenance",
                                          arguments, std::cout, std::cerr);
}
