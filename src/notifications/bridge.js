  const invoke = (cmd, args) => window.__TAVREN_IPC__.invoke(cmd, args);
  window.__TAVREN_NOTIFICATIONS__ = {
    permission: (request = false) => invoke('notification_permission', { request }),
    configure: (scope, push) => invoke('notification_configure', { scope, push }),
    test: (sound) => invoke('notification_test', { sound }),
    show: (notice) => invoke('notification_show', { notice }),
    pending: () => invoke('notification_pending'),
    listen: async (handler) => {
      const ipc = window.__TAVREN_IPC__;
      // The shell calls back with the event's payload alone.
      const handlerId = ipc.callback((payload) => handler(payload));
      let eventId;
      try {
        eventId = await invoke('event_listen', {
          event: 'tavren-notification',
          target: 'main',
          handler: handlerId,
        });
      } catch (error) {
        ipc.uncallback(handlerId);
        throw error;
      }
      return () => {
        invoke('event_unlisten', { event: 'tavren-notification', eventId }).catch(() => {});
        ipc.uncallback(handlerId);
      };
    },
  };
