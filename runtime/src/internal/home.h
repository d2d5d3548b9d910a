/* Where the runtime finds the Talvo library and the native modules: below
   the prefix it was installed in, which it takes from the place of the
   running program (or of the runtime library), or from TALVOHOME. See
   run/home.cpp. */
#ifndef TAL_INTERNAL_HOME_H
#define TAL_INTERNAL_HOME_H

#include <string>

/* The folder of the Talvo library (.tv modules) and the folder of the
   native modules. The first call settles both; use_environment false
   ignores TALVOHOME; _TalPathConfig_ClearGlobal makes the next call search
   again. */
std::string _TalRun_HomeLibDir(bool use_environment);
std::string _TalRun_HomeModuleDir(bool use_environment);

#endif
