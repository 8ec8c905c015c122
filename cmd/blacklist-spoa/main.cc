// blacklist-spoa: the blacklist check as a stream processing offload agent for HAProxy.
#include "run.h"

int main(int argc, char** argv) { return blacklist::spoa::run(argc, argv); }
