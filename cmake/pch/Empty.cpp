// The precompiled headers' own targets need one source file; this is it.
