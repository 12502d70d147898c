#pragma once

// The handlers whose libraries lamello loads only when a slice or an output
// may need them: GDCM builds its whole dictionary when it is loaded, and
// HDF5 brings curl, TLS, Kerberos and LDAP, which together took most of
// every run's start-up. The build reads this list: each handler's mended
// class, formats/<class>.cpp, is built into the plugin liblamello_<plugin>.so
// with the libraries given, and only the plugin links them.
#define LAMELLO_LAZY_HANDLERS(X)                                                                   \
  X(GDCMImageIO, dicom, "ITKIOGDCM gdcmMSFF gdcmDSED gdcmCommon")                                  \
  X(HDF5ImageIO, hdf5, "ITKIOHDF5 hdf5::hdf5_cpp hdf5::hdf5")

namespace lamello {

#define LAMELLO_LAZY_ENUMERATOR(handler, plugin, libraries) handler,
enum class LazyHandler { LAMELLO_LAZY_HANDLERS(LAMELLO_LAZY_ENUMERATOR) };
#undef LAMELLO_LAZY_ENUMERATOR

} // namespace lamello
