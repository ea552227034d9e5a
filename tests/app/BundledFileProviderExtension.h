#pragma once

#include <filesystem>

namespace tess::test {

// The on-demand files' process as this build's bundle holds it (the tests run from the build, not from
// the bundle).
inline std::filesystem::path bundledFileProviderExtension()
{
    return std::filesystem::path(TESS_BUNDLE_RESOURCES_DIR).parent_path().parent_path() / "lib" /
           "tessellarium" / "extensions" / "tessellarium-file-provider";
}

} // namespace tess::test
