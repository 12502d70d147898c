# The handlers whose libraries lamello loads only when a slice or an output
# may need them: GDCM builds its whole dictionary when it is loaded, and HDF5
# brings curl, TLS, Kerberos and LDAP, which together took most of every
# run's start-up. Each handler's mended class, handlers/<class>.cpp, is built
# into the plugin liblamello_<plugin>.so with the libraries given, the ITK
# module first; only the plugin links them.
set(LAMELLO_LAZY_HANDLERS GDCMImageIO HDF5ImageIO)
set(LAMELLO_LAZY_PLUGIN_GDCMImageIO dicom)
set(LAMELLO_LAZY_LIBRARIES_GDCMImageIO ITKIOGDCM gdcmMSFF gdcmDSED gdcmCommon openjp2)
set(LAMELLO_LAZY_PLUGIN_HDF5ImageIO hdf5)
set(LAMELLO_LAZY_LIBRARIES_HDF5ImageIO ITKIOHDF5 hdf5::hdf5_cpp hdf5::hdf5 ZLIB::ZLIB)
