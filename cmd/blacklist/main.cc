/*
 * Hands the command line to blacklist::run, whose result becomes the exit status.
 */
#include "startup.h"

int main(int argc, char** argv) { return blacklist::run(argc, argv); }
