// The imacache commands. Each takes the whole argv (argv[1] is the command's
// name) and returns the process's exit status.
#pragma once

namespace imacli {

int run_drain(int argc, char **argv);
int run_status(int argc, char **argv);
int run_blocks(int argc, char **argv);
int run_read(int argc, char **argv);
int run_verify(int argc, char **argv);
int run_export(int argc, char **argv);
int run_replay(int argc, char **argv);
int run_metrics(int argc, char **argv);

}  // namespace imacli
