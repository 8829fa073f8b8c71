// Placeholder of the device rename until the network and media issue lands it.
#include "identity/device_rename.h"

int device_changename_back(const char*, const char*)
{
	return 0;
}
