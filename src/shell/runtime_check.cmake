# The check for the web view's runtime before the window opens: portable decisions and texts, and
# the Linux platform steps behind them (WebKitGTK's own version, GTK message boxes).
add_library(duskmire_runtime_check STATIC ${CMAKE_CURRENT_LIST_DIR}/runtime_check.cpp)
target_include_directories(duskmire_runtime_check PUBLIC ${PROJECT_SOURCE_DIR}/src)

if(WIN32)
  return()  # the Windows steps live with the WebView2 backend (src/shell/win/)
endif()
add_library(duskmire_gtk_runtime_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/gtk/gtk_runtime_platform.cpp)
target_link_libraries(duskmire_gtk_runtime_platform
  PUBLIC duskmire_runtime_check
  PRIVATE PkgConfig::WEBKITGTK)
