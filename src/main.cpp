/*
 * Runs the daemon with the arguments after the program name.
 */
#include "app/startup.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return velmo::app::runDaemon(args);
}
