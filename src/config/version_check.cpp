#include "app/application.h"

bool Application::CheckVersion() { return true; }
