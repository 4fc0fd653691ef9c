#include "app_frontend.hpp"
#include "platform/linux/run.hpp"
#include "tw/common/broken_pipes.hpp"

int main(int argc, char** argv) {
  // Xlib writes to the display's socket and GLib to pipes without MSG_NOSIGNAL: a display or a
  // reader that goes away must be an error the program handles, not the end of it.
  tw::common::survive_broken_pipes();
  return tw::shell::run(tw::shell::app_frontend(), argc, argv);
}
