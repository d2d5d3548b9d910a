/* Where the runtime finds the Talvo library and the native modules: below
   the prefix it was installed in, which it takes from the place of the
   running program (or of the runtime library), or from TALVOHOME. See
   run/home.cpp. */
#ifndef TAL_INTERNAL_HOME_H
#define TAL_INTERNAL_HOME_H

/* The folder of the Talvo library (.tv modules) and the folder of the
   native modules. The first call settles both; use_environment false
   ignores TALVOHOME. Never NULL. */
const char *_TalRun_HomeLibDir(bool use_environment);
const char *_TalRun_HomeModuleDir(bool use_environment);

#endif
