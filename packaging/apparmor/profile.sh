# Installs or removes the AppArmor profile the web-content sandbox needs where AppArmor restricts
# user namespaces. Sourced by the .deb's and the .rpm's scripts, which call apparmor_profile
# install|remove. AppArmor before 4.0 knows no user-namespace rule, and systems that have it
# restrict nothing: the profile is installed only where this system's parser accepts it, so an
# older AppArmor never meets a profile it cannot load.
apparmor_profile() {
  shipped=/usr/share/tavren-desktop/apparmor/tavren-desktop
  installed=/etc/apparmor.d/tavren-desktop
  case "$1" in
    install)
      [ -d /etc/apparmor.d ] && command -v apparmor_parser >/dev/null 2>&1 || return 0
      apparmor_parser --skip-kernel-load --skip-cache --quiet "$shipped" >/dev/null 2>&1 || return 0
      cp "$shipped" "$installed"
      if [ -d /sys/kernel/security/apparmor ]; then
        apparmor_parser --replace --quiet "$installed" >/dev/null 2>&1 || true
      fi
      ;;
    remove)
      [ -e "$installed" ] || return 0
      if [ -d /sys/kernel/security/apparmor ] && command -v apparmor_parser >/dev/null 2>&1; then
        apparmor_parser --remove --quiet "$installed" >/dev/null 2>&1 || true
      fi
      rm -f "$installed"
      ;;
  esac
}
