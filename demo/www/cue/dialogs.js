'use strict';
// Page dialogs, file inputs, camera/microphone and downloads: the shell shows each on its main window.
(() => {
  const $ = (id) => document.getElementById(id);
  const say = (text) => { $('dialogOut').textContent = text; };
  $('dlgAlert').onclick = () => { alert('큐 12를 실행했어요'); say('alert closed'); };
  $('dlgConfirm').onclick = () => say('confirm → ' + confirm('2막으로 넘어갈까요?'));
  $('dlgPrompt').onclick = () => say('prompt → ' + JSON.stringify(prompt('새 큐 이름', 'Cue 13')));
  $('dlgFiles').onchange = (e) => say('chosen: ' + [...e.target.files].map((f) => f.name + ' (' + f.size + ' B)').join(', '));
  $('dlgMic').onclick = async () => {
    try {
      const s = await navigator.mediaDevices.getUserMedia({ audio: true });
      say('microphone granted: ' + s.getAudioTracks().map((t) => t.label).join(', '));
      s.getTracks().forEach((t) => t.stop());
    } catch (e) {
      say('microphone: ' + e.name + ' ' + e.message);
    }
  };
})();
