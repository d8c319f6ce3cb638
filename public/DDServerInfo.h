#pragma once

#include "TarvexExport.h"
#include "tamrin/PersistData.h"

#include <string>

namespace TXLNK
{
// A peer's software version: major, minor, service pack, build. Travels in the accepted and the
// two refusal control frames. Major 0 stands for a peer that sent no version.
//
// Serialised form, always 16 bytes, little-endian:
//   offset 0   i32  major
//   offset 4   i32  minor
//   offset 8   i32  service pack
//   offset 12  i32  build
class TXLNK_API DDServerInfo : public IPersistData
{
  public:
    DDServerInfo();
    DDServerInfo(const DDServerInfo &other);
    const DDServerInfo &operator=(const DDServerInfo &other);
    ~DDServerInfo() override;

    void assign(const DDServerInfo &other);
    // The library's own version.
    void fillForCurrentProcess();
    void reset();

    int getVersionMajor() const;
    int getVersionMinor() const;
    int getVersionServicePack() const;
    int getVersionBuild() const;
    void setVersionMajor(int value);
    void setVersionMinor(int value);
    void setVersionServicePack(int value);
    void setVersionBuild(int value);

    // "major.minor.servicepack.build" in plain decimal, e.g. "7.10.0.167".
    std::string getVersionString() const;

    size_t getSizeTarvex78() const;
    // False only for a null buffer. Older servers send fewer than 16 bytes: such a buffer changes
    // nothing and is still accepted.
    bool loadData(const unsigned char *data, size_t size) override;
    void saveData(unsigned char *buffer, size_t size) const override;
    size_t getSize() const override;

  private:
    int m_iVersionMajor;
    int m_iVersionMinor;
    int m_iVersionServicePack;
    int m_iVersionBuild;
};
} // namespace TXLNK
