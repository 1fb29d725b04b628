// The shared library is the ffi layer linked whole; this unit only gives the target a source.
