// The shared library's own object. The library entry (constructor and destructor)
// comes from pp_agententry, linked last, so that it runs after the static
// initialisation of every other object of the library.
