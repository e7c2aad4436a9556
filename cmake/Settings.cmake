# Build-time defaults of the run-time settings. Every value can be replaced by
# a host app through viro::settings or, for development, by the environment.
# The defaults are placeholders on reserved names; a release build supplies the
# provider's real hosts here.
set(VIRO_LOGIN_HOST "login.orvek.test" CACHE STRING "Host (and optional :port) of the authorization endpoint")
set(VIRO_API_HOST "api.orvek.test" CACHE STRING "Host (and optional :port) of the production token and revocation endpoints")
set(VIRO_SANDBOX_API_HOST "sandbox-api.orvek.test" CACHE STRING "Host (and optional :port) of the sandbox token and revocation endpoints")
set(VIRO_BROWSER_LOGIN_HOST "browser-login.orvek.test" CACHE STRING "Host (and optional :port) used by the in-app browser sign-in")
set(VIRO_NONCE "10000000000000000000000000001" CACHE STRING "The fixed 29-digit nonce of every authorization request")
set(VIRO_CA_BUNDLE "" CACHE STRING "PEM file of trusted CAs; empty uses the system store")
set(VIRO_CONNECT_TIMEOUT_MS "10000" CACHE STRING "Connect time-out of every transfer in milliseconds")
set(VIRO_TOTAL_TIMEOUT_MS "30000" CACHE STRING "Time-out of a whole transfer in milliseconds")
set(VIRO_PEM_PASSWORD "" CACHE STRING "Password the PEM password callback pass_cb supplies; empty by default")
set(VIRO_SECURE_STORE "auto" CACHE STRING "Secure-store backend: auto, secret-service, file or memory")
set(VIRO_KEYCHAIN_SERVICE "test.orvek.viro.secureCache" CACHE STRING "Service name of the library's secure-store items (reverse-DNS, last label secureCache)")
set(VIRO_KEYCHAIN_ACCESS_GROUP "group.test.orvek.shared" CACHE STRING "Access group of the feature-flag items shared with the maker's apps")
set(VIRO_FEATURE_FLAG_SERVICE "test.orvek.orvek-group" CACHE STRING "Service name of the feature-flag items (reverse-DNS, last label ending in -group)")
set(VIRO_APP_DISPLAY_NAME "" CACHE STRING "The host app's name shown at sign-in; empty uses the program's name")
set(VIRO_FILE_STORE_DIR "" CACHE STRING "Folder of the encrypted file store; empty uses $XDG_DATA_HOME/viro/secure-store")
set(VIRO_FILE_STORE_KEY_FILE "" CACHE STRING "Key file of the encrypted file store; empty uses $XDG_CONFIG_HOME/viro/secure-store.key")
set(VIRO_APPLICATION_ID "" CACHE STRING "The host app's id (reverse-DNS, as its .desktop id); empty uses the client id")
set(VIRO_LOGIN_ACCESS_GROUP "" CACHE STRING "Access group that apps sharing one login set alike; empty keeps each app's login its own")
set(VIRO_LOGIN_TIMEOUT_MS "600000" CACHE STRING "How long a started login waits for its answer, in milliseconds")

# The endpoint buffers hold 63 characters plus the terminating zero; refuse a
# default that could never fit rather than ship a library that truncates.
foreach(_pair "VIRO_LOGIN_HOST;/openidsandbox/authorize" "VIRO_API_HOST;/revoke" "VIRO_SANDBOX_API_HOST;/revoke")
  list(GET _pair 0 _var)
  list(GET _pair 1 _path)
  string(LENGTH "https://${${_var}}${_path}" _len)
  if(_len GREATER 63)
    message(FATAL_ERROR "${_var}=${${_var}} makes an endpoint of ${_len} characters; at most 63 fit")
  endif()
endforeach()
if(NOT VIRO_NONCE MATCHES "^[0-9]+$")
  message(FATAL_ERROR "VIRO_NONCE must be 29 decimal digits")
endif()
string(LENGTH "${VIRO_NONCE}" _len)
if(NOT _len EQUAL 29)
  message(FATAL_ERROR "VIRO_NONCE must be 29 decimal digits")
endif()
# The password may hold any character; escape it for the C string literal.
string(REPLACE "\\" "\\\\" VIRO_PEM_PASSWORD_LITERAL "${VIRO_PEM_PASSWORD}")
string(REPLACE "\"" "\\\"" VIRO_PEM_PASSWORD_LITERAL "${VIRO_PEM_PASSWORD_LITERAL}")
