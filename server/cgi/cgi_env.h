// The environment CGI programs inherit from the engine.
#pragma once

// Prepares the inherited environment after a configuration load (InheritEnv,
// DisInheritEnv); always 0.
int HTEnvironmentPrepare(void);
