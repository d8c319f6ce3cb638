#include "tamrin/Module.h"

#include <dlfcn.h>

namespace Tamrin
{
HINSTANCE ModuleHandleOf(const void *addressInModule)
{
    Dl_info info{};
    if (addressInModule == nullptr || ::dladdr(addressInModule, &info) == 0)
        return nullptr;
    // The load address of the shared object: one per library, the same for every address in it.
    return static_cast<HINSTANCE>(info.dli_fbase);
}
} // namespace Tamrin
