# The libraries of the Windows build, all static. SHA-1 comes from Windows'
# own CNG (bcrypt) instead of OpenSSL.

# ICU's static libraries are named libsicu*.a under MinGW, names FindICU
# does not look for; found here, FindICU takes them as they are.
foreach(pair "UC;sicuuc" "I18N;sicuin" "DATA;sicudt")
  list(GET pair 0 component)
  list(GET pair 1 name)
  find_library(ICU_${component}_LIBRARY_RELEASE NAMES ${name})
endforeach()
find_package(ICU REQUIRED COMPONENTS uc i18n data)
# Declarations without dllimport, for static linking.
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
# A static library comes after the libraries that use it.
set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data)
set_property(TARGET EXPAT::EXPAT APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS XML_STATIC)
set(QVK_SYSTEM_LIBS ICU::i18n ICU::uc ICU::data bcrypt)
