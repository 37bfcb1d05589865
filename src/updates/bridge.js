  const invoke = (cmd, args) => window.__TAVREN_IPC__.invoke(cmd, args);
  window.__TAVREN_DESKTOP_UPDATE__ = {
    check: () => invoke('desktop_update_check'),
    install: (version) => invoke('desktop_update_install', { version }),
  };
