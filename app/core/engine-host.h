#pragma once
// Starts the media engine once per process and shuts it down at exit.

// Starts the engine (working directory, module configuration folder, start-up, audio
// reset, plug-ins, crashed-session recovery, virtual-camera check); true when the engine
// is, or already was, started. A second caller waits for the first.
bool engine_start();

// Shuts the engine down when it was started.
void engine_shutdown();

// Whether the engine's start-up call succeeded (and it has not been shut down since).
bool engine_started();

// Makes the running program's folder the working directory (the engine's plug-in and
// data folders are relative to it).
void set_working_directory_to_program_folder();
