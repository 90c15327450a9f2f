// The common root of every platform backend, so that one registry can hold
// backends of every kind.
#pragma once

namespace quillmarsh::platform_dispatch {

class Backend {
  public:
    virtual ~Backend() = default;
};

}  // namespace quillmarsh::platform_dispatch
