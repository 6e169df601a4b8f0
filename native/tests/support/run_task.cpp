#include "support/run_task.h"
