// The plugin library's entry point, called by the host application's plugin registrant.
extern "C" CORVANE_PLUGIN_EXPORT void TessarinePluginRegisterWithRegistrar(void* /*registrar*/) {}
