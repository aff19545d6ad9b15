// A module that loads but has no entry.
extern "C" __attribute__((visibility("default"))) int velun_something_else() { return 0; }
