// Windows programs share the machine's network: nothing to set up.
