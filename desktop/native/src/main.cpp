#include "platform/linux/run.hpp"
#include "app_frontend.hpp"

int main(int argc, char** argv) { return tw::shell::run(tw::shell::app_frontend(), argc, argv); }
