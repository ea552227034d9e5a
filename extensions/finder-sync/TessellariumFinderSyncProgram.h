#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tess {

// The resources of the extension program `name` of the bundle's extensions folder: the folder of that
// name under the bundle's share/tessellarium/extensions (under $TESSELLARIUM_RESOURCES/extensions when
// it is set).
std::filesystem::path extensionResourcesFolder(const std::string& name);

// The badge-and-menu extension program, as the file managers' integrations start it:
//   --serve                     requests on the standard input, one JSON object a line, answered on the
//                               standard output (the host layer's protocol) until the input ends;
//   --request <json>            one request, answered, then the program ends;
//   --invoke <action> <item>... runs a menu action on the items (a Dolphin service menu's way).
// Returns the exit status.
int runFinderSyncProgram(const std::vector<std::string>& arguments);

} // namespace tess
