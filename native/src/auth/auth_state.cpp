#include "auth/auth_state.h"
