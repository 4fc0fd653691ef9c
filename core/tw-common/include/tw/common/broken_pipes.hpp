#pragma once
/// Writes to a peer that has gone (a closed socket, a pipe nobody reads) fail with EPIPE instead of
/// ending the process with SIGPIPE.

namespace tw::common {

/// Makes SIGPIPE harmless for the whole process: the write that raised it fails with EPIPE, which
/// its caller handles like any other write error. Every program of the tree calls it first thing
/// in main (test and benchmark programs at start-up). Programs this process starts get the default
/// action back when they are executed.
void survive_broken_pipes();

}  // namespace tw::common
