// kovarn-solve: minimises the energy of a UAI model file from the command line.
#include <cstdlib>
#include <iostream>

#include "options.hpp"
#include "solver.hpp"

// Turns the command line into options, answers help or version requests on standard output, and
// otherwise returns the result of run as the exit status.
int main(int argc, char** argv) {
    kovarn_solve::Options options;
    try {
        // The last argument is null when INF_TIME is not set in the environment.
        options = kovarn_solve::parseOptions(argc, argv, std::getenv("INF_TIME"));
    } catch (const kovarn_solve::UsageError& e) {
        std::cerr << "kovarn-solve: " << e.what() << '\n';
        return kovarn_solve::INPUT_ERROR;
    }
    // Tested before version, so help wins when both are set.
    if (options.help) {
        std::cout << kovarn_solve::usage();
        return kovarn_solve::SOLVED;
    }
    if (options.version) {
        std::cout << "kovarn-solve " << KOVARN_VERSION << '\n';
        return kovarn_solve::SOLVED;
    }
    return kovarn_solve::run(options, std::cout, std::cerr);
}
