#pragma once

// Virtual base of every object that registers with the messaging layer. Objects deriving from it are
// owned by a std::shared_ptr; shared_from_this() and weak_from_this() serve only those, and callers
// cast the result down.

#include <memory>

#include "tamrin/Export.h"

class TAMRIN_API INotify : public std::enable_shared_from_this<INotify>
{
  public:
    virtual ~INotify() = default;
};
