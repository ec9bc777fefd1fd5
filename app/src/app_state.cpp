#include "app_state.hpp"
