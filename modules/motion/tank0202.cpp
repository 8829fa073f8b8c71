// Placeholder of the tank until the motion issue lands it.
#include "motion/tank0202.h"

void tank_shot_back_stop(int, int) {}
