#pragma once
// The media server task's entry points: the embedded media server, the
// separate media server process, and the media server process's own main.
namespace sfu {

// Blocks SIGQUIT in the calling thread, so that every thread made after it
// inherits the mask and only the embedded server's signal task receives it.
// Must run before any other thread is created.
void BlockStopSignal();

// Runs the embedded media server; blocks while it runs. SIGQUIT stops it
// gracefully (a second SIGQUIT forces the stop) and leaves the rest of the
// process running. Failures are logged.
void StartInternalSfu();

// Starts "./app/sfu --config ./app/sfu.yaml" when SfuServer.Run is exactly
// "auto", and waits for it to end.
void SfuRun();

// Stops what this process started: the separate media server (when
// SfuServer.Run is "auto"), and the embedded server's engine.
void KillSfu();

// The separate media server process: `sfu --config FILE`. Returns the exit code.
int RunStandalone(int argc, char** argv);

}  // namespace sfu
