// Installing a signed update package.
#pragma once

enum class InstallResult { Success = 0, Error = 1, Corrupt = 2 };

InstallResult apply_update_package(const char* root_path);
