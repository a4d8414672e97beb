#include "workers.h"

std::atomic<int> CurrentOwner{0};
