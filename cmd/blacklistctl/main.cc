/*
 * Passes the arguments and environment to run and exits with its result.
 */
#include "ctl.h"

extern char** environ;

int main(int argc, char** argv) { return blacklistctl::run(argc, argv, environ); }
