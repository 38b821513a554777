#include "daemonkit/filecontents.h"

#include "diag.h"
