// The areatool command line: parses the command and its options, runs it
// and returns the exit code (0 done, 1 failed or damaged, 2 bad command
// line). Output goes to stdout and stderr; the library is started and
// stopped around the commands that use it, so it must not be running when
// this is called. Kept apart from main() so that tests can run the tool in
// a child process of their own, with the library's file calls faulted.
#ifndef TRESSEL_TOOLS_AREATOOL_CLI_H_
#define TRESSEL_TOOLS_AREATOOL_CLI_H_

int AreatoolMain(int argc, char** argv);

#endif  // TRESSEL_TOOLS_AREATOOL_CLI_H_
