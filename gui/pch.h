// Precompiled header of the application: the toolkit headers that nearly
// every window source includes. Keep it to stable, widely used headers.
#pragma once

#include <wx/wx.h>
#include <wx/aui/aui.h>
#include <wx/dcbuffer.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/graphics.h>
#include <wx/stdpaths.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
