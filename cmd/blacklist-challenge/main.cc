/*
 * Hands the command line to run and returns its status.
 */
#include "run.h"

int main(int argc, char** argv) { return blacklist::challenge::run(argc, argv); }
