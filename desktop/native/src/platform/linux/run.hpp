#pragma once

#include "shell/frontend.hpp"

namespace tw::shell {

/// The program: answers the exit code once the window layer has stopped.
int run(const EmbeddedFrontend& frontend, int argc, char** argv);

}  // namespace tw::shell
