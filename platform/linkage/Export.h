#pragma once

// Symbols of the messaging library (Linkage).
#define LINKAGE_API __attribute__((visibility("default")))
