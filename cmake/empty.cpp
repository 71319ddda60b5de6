// The shared library is made of the layer archives; this unit only gives the target a source.
