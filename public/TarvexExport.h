#pragma once

// Symbols of TarvexCom. The library builds with hidden visibility; only what is marked is exported.
#define TXLNK_API __attribute__((visibility("default")))
