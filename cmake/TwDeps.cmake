# Third-party libraries, found once and linked by imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(oath REQUIRED IMPORTED_TARGET liboath)

find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PNG REQUIRED)
pkg_check_modules(gnutls REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(ngtcp2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
# The transport links the QUIC library's static archives: it calls two of the library's stream
# functions that the shared library keeps to itself (core/tw-transport/src/ngtcp2_compat.hpp).
find_library(TW_NGTCP2_ARCHIVE libngtcp2.a REQUIRED HINTS ${ngtcp2_LIBRARY_DIRS})
find_library(TW_NGTCP2_CRYPTO_ARCHIVE libngtcp2_crypto_gnutls.a REQUIRED HINTS ${ngtcp2_LIBRARY_DIRS})
add_library(tw_ngtcp2_static INTERFACE)
target_include_directories(tw_ngtcp2_static SYSTEM INTERFACE ${ngtcp2_INCLUDE_DIRS})
target_link_libraries(tw_ngtcp2_static INTERFACE ${TW_NGTCP2_CRYPTO_ARCHIVE} ${TW_NGTCP2_ARCHIVE} PkgConfig::gnutls)
pkg_check_modules(brotli REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(icu REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(libav REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(x11 REQUIRED IMPORTED_TARGET x11 xext xrandr xtst xfixes xi xcomposite xdamage xrender)

if(TW_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # A stand-in login manager on a private message bus.
  pkg_check_modules(gio REQUIRED IMPORTED_TARGET gio-2.0)
endif()
if(TW_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  pkg_check_modules(yuv IMPORTED_TARGET libyuv)
  if(NOT TARGET PkgConfig::yuv)
    # Debian's libyuv-dev ships no pkg-config file: find it by header and library instead.
    find_path(TW_YUV_INCLUDE_DIR libyuv.h)
    find_library(TW_YUV_LIBRARY yuv)
    if(TW_YUV_INCLUDE_DIR AND TW_YUV_LIBRARY)
      add_library(PkgConfig::yuv INTERFACE IMPORTED)
      target_include_directories(PkgConfig::yuv INTERFACE ${TW_YUV_INCLUDE_DIR})
      target_link_libraries(PkgConfig::yuv INTERFACE ${TW_YUV_LIBRARY})
    endif()
  endif()
endif()

# The desktop shell's window layer.
pkg_check_modules(gtk3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# The toolkit's own pixel library (under its 2D drawing): the surface scales pictures with it.
pkg_check_modules(pixman REQUIRED IMPORTED_TARGET pixman-1)
pkg_check_modules(webkitgtk REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(appindicator REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
