// Internal names of weft's own Java classes that the native code looks up or
// writes into rewritten class files: spelled here only.
#pragma once

#define WEFT_CLASS_LOADER_MAP "com/orvane/halvard/weft/injector/ClassLoaderMap"

// The map the rewritten define methods and the hook talk to.
inline constexpr char CLASS_LOADER_MAP_CLASS[] = WEFT_CLASS_LOADER_MAP;
// Loaded at the end of the map's initialiser: the map is ready.
inline constexpr char CLASS_LOADER_MAP_FLAG_CLASS[] = WEFT_CLASS_LOADER_MAP "$Flag";
// The map's entry in a jar or folder of the boot class path.
inline constexpr char CLASS_LOADER_MAP_CLASS_FILE[] = WEFT_CLASS_LOADER_MAP ".class";
