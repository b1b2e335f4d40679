<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="zh_TW">
<context>
    <name>FKApp</name>
    <message>
        <source>　%1</source>
        <translation>  %1</translation>
    </message>
    <message>
        <source>詳細…</source>
        <translation>Details…</translation>
    </message>
    <message>
        <source>⚠ %1：%2 個</source>
        <translation>⚠ %1: %2</translation>
    </message>
    <message>
        <source>檔案</source>
        <translation>File</translation>
    </message>
    <message>
        <source>原因</source>
        <translation>Reason</translation>
    </message>
    <message>
        <source>已複製到剪貼簿。</source>
        <translation>Copied to the clipboard.</translation>
    </message>
    <message>
        <source>複製</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>沒解開的加密檔</source>
        <translation>Encrypted files not opened</translation>
    </message>
    <message>
        <source>沒鎖成功的檔案</source>
        <translation>Files not locked</translation>
    </message>
    <message>
        <source>有問題的加密檔</source>
        <translation>Encrypted files with problems</translation>
    </message>
    <message>
        <source>正在檢查「%1」</source>
        <translation>Checking “%1”</translation>
    </message>
    <message>
        <source>檢查</source>
        <translation>Check</translation>
    </message>
    <message>
        <source>把每個加密檔從頭讀到尾，找出壞掉的或不屬於這個資料夾的。</source>
        <translation>Reads every encrypted file from start to end to find those that are damaged or belong to another folder.</translation>
    </message>
    <message>
        <source>這個桌面沒有系統匣：關閉視窗就會結束程式。</source>
        <translation>This desktop has no tray: closing the window ends the program.</translation>
    </message>
    <message>
        <source>全部上鎖</source>
        <translation>Lock all</translation>
    </message>
    <message>
        <source>打開視窗</source>
        <translation>Show the window</translation>
    </message>
    <message>
        <source>結束</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>視窗關了，程式還在系統匣裡：KEY 和自動上鎖照常運作。</source>
        <translation>The window is closed, but the program is still in the tray: keys and automatic locking go on as usual.</translation>
    </message>
    <message>
        <source>還沒有加密資料夾</source>
        <translation>No encrypted folders yet</translation>
    </message>
    <message>
        <source>打開 %1 個（裡面是一般檔案）、上鎖 %2 個</source>
        <translation>%1 open (plain files inside), %2 locked</translation>
    </message>
    <message>
        <source>關閉視窗時留在系統匣（KEY 和自動上鎖照常運作）</source>
        <translation>Keep running in the tray when the window is closed (keys and automatic locking go on)</translation>
    </message>
    <message>
        <source>閒置幾分鐘後自動上鎖</source>
        <translation>Idle minutes before locking</translation>
    </message>
    <message>
        <source>閒置幾分鐘後自動上鎖（1–1440）</source>
        <translation>Idle minutes before locking (1–1440)</translation>
    </message>
    <message>
        <source>%1　%2</source>
        <translation>%1  %2</translation>
    </message>
    <message>
        <source>設定被蓋掉了</source>
        <translation>Settings replaced</translation>
    </message>
    <message>
        <source>「%1」在這台電腦做的設定改動被另一台裝置存的設定檔蓋掉了（詳細寫在下面的紀錄裡）。

要現在打開「設定…」再改一次嗎？</source>
        <translation>A settings change made to &quot;%1&quot; on this computer was replaced by the vault file another device saved (the log below says which).

Open &quot;Settings…&quot; now to make it again?</translation>
    </message>
    <message>
        <source>還是要現在打開嗎？</source>
        <translation>Open it now all the same?</translation>
    </message>
    <message>
        <source>還是要現在上鎖嗎？</source>
        <translation>Lock it now all the same?</translation>
    </message>
    <message>
        <source>還在同步？打開</source>
        <translation>Still syncing? Open</translation>
    </message>
    <message>
        <source>還在同步？上鎖</source>
        <translation>Still syncing? Lock</translation>
    </message>
    <message>
        <source>🔄 %1</source>
        <translation>🔄 %1</translation>
    </message>
    <message>
        <source>正在加密／解密，請等它做完（或按「停止」）再關。</source>
        <translation>Encrypting or decrypting: wait until it is done (or press “Stop”) before closing.</translation>
    </message>
    <message>
        <source>這些加密資料夾現在是打開的（裡面是一般檔案）：

%1

要先全部上鎖再關嗎？</source>
        <translation>These encrypted folders are open now (they hold plain files):

%1

Lock them all before closing?</translation>
    </message>
    <message>
        <source>還有打開的資料夾</source>
        <translation>Folders still open</translation>
    </message>
    <message>
        <source>⚠ 大寫鎖定（Caps Lock）開著</source>
        <translation>⚠ Caps Lock is on</translation>
    </message>
    <message>
        <source>強度：弱</source>
        <translation>Strength: weak</translation>
    </message>
    <message>
        <source>強度：普通</source>
        <translation>Strength: fair</translation>
    </message>
    <message>
        <source>強度：好</source>
        <translation>Strength: good</translation>
    </message>
    <message>
        <source>強度：很強</source>
        <translation>Strength: very strong</translation>
    </message>
    <message>
        <source>選要加密的資料夾</source>
        <translation>Choose the folder to encrypt</translation>
    </message>
    <message>
        <source>這個資料夾本來就是加密資料夾，已加入清單。</source>
        <translation>This folder is an encrypted folder already; it was added to the list.</translation>
    </message>
    <message>
        <source>不能加密這個資料夾</source>
        <translation>This folder cannot be encrypted</translation>
    </message>
    <message>
        <source>加密資料夾</source>
        <translation>Encrypted folders</translation>
    </message>
    <message>
        <source>加密資料夾</source>
        <comment>create dialog title</comment>
        <translation>Encrypt a folder</translation>
    </message>
    <message>
        <source>加密「%1」</source>
        <translation>Encrypt “%1”</translation>
    </message>
    <message>
        <source>%1 個檔案、%2 個資料夾，共 %3</source>
        <translation>Files: %1 · folders: %2 · %3 in all</translation>
    </message>
    <message>
        <source>密碼（至少 %1 個字，混用英文大小寫、數字、符號；中文也可以）</source>
        <translation>Password (at least %1 characters; mix upper and lower case, digits and symbols; any script works)</translation>
    </message>
    <message>
        <source>再輸入一次密碼</source>
        <translation>Password again</translation>
    </message>
    <message>
        <source>PIN（選填，6～12 碼數字；只在這台電腦的這個帳號能用）</source>
        <translation>PIN (optional, 6 to 12 digits; works only for this user account on this computer)</translation>
    </message>
    <message>
        <source>再輸入一次 PIN</source>
        <translation>PIN again</translation>
    </message>
    <message>
        <source>建好馬上上鎖</source>
        <translation>Lock it right away</translation>
    </message>
    <message>
        <source>⚠ 沒有後門：忘記密碼、PIN 也不能用、又沒有 USB KEY，就再也打不開。
&#x3000;建好後建議到「設定…」做一支 USB KEY 當備用鑰匙。</source>
        <translation>⚠ No back door: without the password, a working PIN or a USB key, it never opens again.
   Once it is made, make a spare USB key in “Settings…”.</translation>
    </message>
    <message>
        <source>建立中…</source>
        <translation>Creating…</translation>
    </message>
    <message>
        <source>建立失敗：%1</source>
        <translation>Could not create it: %1</translation>
    </message>
    <message>
        <source>✅ 已建立加密資料夾：%1（密碼＋PIN）</source>
        <translation>✅ Encrypted folder created: %1 (password + PIN)</translation>
    </message>
    <message>
        <source>✅ 已建立加密資料夾：%1（密碼）</source>
        <translation>✅ Encrypted folder created: %1 (password)</translation>
    </message>
    <message>
        <source>建立</source>
        <translation>Create</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>選已經加密的資料夾（裡面有 %1）</source>
        <translation>Choose an encrypted folder (it holds %1)</translation>
    </message>
    <message>
        <source>不是加密資料夾</source>
        <translation>Not an encrypted folder</translation>
    </message>
    <message>
        <source>這個資料夾裡沒有「%1」。</source>
        <translation>This folder has no “%1”.</translation>
    </message>
    <message>
        <source>停止中…（做完目前這個檔案就停）</source>
        <translation>Stopping… (after the current file)</translation>
    </message>
    <message>
        <source>&#x3000;%1／%2</source>
        <translation>  %1 / %2</translation>
    </message>
    <message>
        <source>讀 KEY 時出錯：%1</source>
        <translation>Could not read the USB keys: %1</translation>
    </message>
    <message>
        <source>從 KEY 找到加密資料夾：%1</source>
        <translation>Encrypted folder found through a USB key: %1</translation>
    </message>
    <message>
        <source>🔑 插上 KEY（%1）</source>
        <translation>🔑 USB key plugged in (%1)</translation>
    </message>
    <message>
        <source>🔑 KEY 拔掉了</source>
        <translation>🔑 USB key removed</translation>
    </message>
    <message>
        <source>插上 KEY → 自動打開：%1</source>
        <translation>USB key plugged in → opening: %1</translation>
    </message>
    <message>
        <source>KEY 拔掉 → 自動上鎖：%1</source>
        <translation>USB key removed → locking: %1</translation>
    </message>
    <message>
        <source>🔒 已上鎖</source>
        <translation>🔒 Locked</translation>
    </message>
    <message>
        <source>🔓 已打開（裡面是一般檔案）</source>
        <translation>🔓 Open (plain files inside)</translation>
    </message>
    <message>
        <source>⚠ 只鎖了一部分（有檔案沒鎖成功，再按一次上鎖）</source>
        <translation>⚠ Partly locked: press Lock again</translation>
    </message>
    <message>
        <source>🔓 已打開（空的）</source>
        <translation>🔓 Open (empty)</translation>
    </message>
    <message>
        <source>找不到（磁碟沒接上？）</source>
        <translation>Not found (drive not connected?)</translation>
    </message>
    <message>
        <source>讀取中…</source>
        <translation>Reading…</translation>
    </message>
    <message>
        <source>%1 讀取中…</source>
        <translation>%1 reading…</translation>
    </message>
    <message>
        <source>%1 沒有回應：現在讀不到這支隨身碟。</source>
        <translation>%1 is not answering: this stick cannot be read now.</translation>
    </message>
    <message>
        <source>還沒有加密資料夾。按「＋ 加密一個資料夾…」選一個資料夾開始；
已經加密過的（例如重灌後、或在從別的磁碟開機的系統裡）按「加入已加密的資料夾…」，或插上 USB KEY。</source>
        <translation>No encrypted folders yet. Press “+ Encrypt a folder…” and choose a folder to start;
for one encrypted before (after a reinstall, or on a system started from another disk) press “Add an encrypted folder…”, or plug in a USB key.</translation>
    </message>
    <message>
        <source>密碼 ✔</source>
        <translation>Password ✔</translation>
    </message>
    <message>
        <source>KEY %1 支</source>
        <translation>Keys: %1</translation>
    </message>
    <message>
        <source>🛡 防刪除</source>
        <translation>🛡 Protected</translation>
    </message>
    <message>
        <source>🔑 插著能開的 KEY</source>
        <translation>🔑 Its key is plugged in</translation>
    </message>
    <message>
        <source>%1「%2」</source>
        <translation>%1 “%2”</translation>
    </message>
    <message>
        <source>打開</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>上鎖</source>
        <translation>Lock</translation>
    </message>
    <message>
        <source>從清單移除</source>
        <translation>Remove from list</translation>
    </message>
    <message>
        <source>檔案總管</source>
        <translation>Browse</translation>
    </message>
    <message>
        <source>設定…</source>
        <translation>Settings…</translation>
    </message>
    <message>
        <source>🔑 沒有插著 USB KEY</source>
        <translation>🔑 No USB key plugged in</translation>
    </message>
    <message>
        <source>✘ 不是原本那支隨身碟（KEY 被複製過去，不能用）</source>
        <translation> ✘ not the original drive (a copied key does not work)</translation>
    </message>
    <message>
        <source>🔑 插著的 KEY：%1</source>
        <translation>🔑 USB keys plugged in: %1</translation>
    </message>
    <message>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <source>加入清單：%1</source>
        <translation>Added to the list: %1</translation>
    </message>
    <message>
        <source>打不開檔案總管：%1</source>
        <translation>Could not open the file manager: %1</translation>
    </message>
    <message>
        <source>打開「%1」</source>
        <translation>Open “%1”</translation>
    </message>
    <message>
        <source>正在打開「%1」</source>
        <translation>Opening “%1”</translation>
    </message>
    <message>
        <source>正在上鎖「%1」</source>
        <translation>Locking “%1”</translation>
    </message>
    <message>
        <source>空間不夠</source>
        <translation>Not enough space</translation>
    </message>
    <message>
        <source>輸入 PIN（6～12 碼數字）</source>
        <translation>Enter the PIN (6 to 12 digits)</translation>
    </message>
    <message>
        <source>輸入密碼</source>
        <translation>Enter the password</translation>
    </message>
    <message>
        <source>密碼</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>驗證中…</source>
        <translation>Checking…</translation>
    </message>
    <message>
        <source>確定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>沒有能打開資料夾的檔案管理員：%1</source>
        <translation>No file manager can open the folder: %1</translation>
    </message>
    <message>
        <source>%1：%2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>閒置 %1 分鐘自動上鎖</source>
        <translation>Lock after %1 min idle</translation>
    </message>
    <message>
        <source>收到結束要求：先把打開的資料夾上鎖再結束。</source>
        <translation>Asked to end: locking the open folders first.</translation>
    </message>
    <message>
        <source>結束時仍是打開的（裡面是一般檔案）：%1</source>
        <translation>Still open at the end (plain files inside): %1</translation>
    </message>
    <message>
        <source>結束時沒能上鎖，仍是打開的：
%1</source>
        <translation>Could not lock before ending; still open:
%1</translation>
    </message>
    <message>
        <source>螢幕鎖定時自動上鎖</source>
        <translation>Lock with the screen</translation>
    </message>
    <message>
        <source>這裡沒有東西會通知螢幕鎖定（找不到 systemd-logind 的工作階段，也找不到螢幕保護程式）：這個選項在這台電腦上不會作用。</source>
        <translation>Nothing here reports a locked screen (no systemd-logind session, no screen saver): this option has no effect on this computer.</translation>
    </message>
    <message>
        <source>睡眠前自動上鎖</source>
        <translation>Lock before sleep</translation>
    </message>
    <message>
        <source>Zorvan-資料夾加密</source>
        <translation>Zorvan Folder Encryption</translation>
    </message>
    <message>
        <source>fennik: 沒有可以開視窗的螢幕（DISPLAY 和 WAYLAND_DISPLAY 都沒設定）。
在桌面環境裡執行，或用虛擬螢幕：xvfb-run -a tools/dev.sh run
（需要 xvfb 套件；或從有桌面的電腦用 ssh -X 連進來）</source>
        <translation>fennik: no screen to open a window on (neither DISPLAY nor WAYLAND_DISPLAY is set).
Run it in a desktop session, or on a virtual screen: xvfb-run -a tools/dev.sh run
(this needs the xvfb package; or connect with ssh -X from a computer with a desktop)</translation>
    </message>
    <message>
        <source>%1&#x3000;建立於 %2</source>
        <translation>%1 · created %2</translation>
    </message>
    <message>
        <source>改密碼…</source>
        <translation>Change password…</translation>
    </message>
    <message>
        <source>PIN（快速打開，只在這台電腦這個帳號）</source>
        <translation>PIN (quick open, on this computer and account only)</translation>
    </message>
    <message>
        <source>已設定（這台電腦的帳號 %1）</source>
        <translation>Set (account %1 on this computer)</translation>
    </message>
    <message>
        <source>沒有設定</source>
        <translation>Not set</translation>
    </message>
    <message>
        <source>取消 PIN</source>
        <translation>Remove PIN</translation>
    </message>
    <message>
        <source>改 PIN…</source>
        <translation>Change PIN…</translation>
    </message>
    <message>
        <source>設定 PIN…</source>
        <translation>Set PIN…</translation>
    </message>
    <message>
        <source>USB KEY（插著就能打開，從別的磁碟開機的系統裡也能用）</source>
        <translation>USB keys (open while plugged in, also when started from another disk)</translation>
    </message>
    <message>
        <source>還沒有。建議至少做一支當備用鑰匙。</source>
        <translation>None yet. Make at least one as a spare key.</translation>
    </message>
    <message>
        <source>🔑 %1&#x3000;（%2 建立，現在插著）</source>
        <translation>🔑 %1  (made %2, plugged in now)</translation>
    </message>
    <message>
        <source>🔑 %1&#x3000;（%2 建立）</source>
        <translation>🔑 %1  (made %2)</translation>
    </message>
    <message>
        <source>撤銷</source>
        <translation>Revoke</translation>
    </message>
    <message>
        <source>隨身碟</source>
        <translation>USB drive</translation>
    </message>
    <message>
        <source>名稱</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>做成 KEY</source>
        <translation>Make key</translation>
    </message>
    <message>
        <source>沒有看到隨身碟：插上要當 KEY 的隨身碟（不能是系統碟、也不能是這個資料夾所在的磁碟）。</source>
        <translation>No USB drive found: plug in the drive to make a key on (not the system drive, nor the drive this folder is on).</translation>
    </message>
    <message>
        <source>關閉</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>設定「%1」：先驗證身分</source>
        <translation>Settings of “%1”: prove it is you first</translation>
    </message>
    <message>
        <source>設定：%1</source>
        <translation>Settings: %1</translation>
    </message>
    <message>
        <source>再輸入一次</source>
        <translation>Again</translation>
    </message>
    <message>
        <source>改密碼</source>
        <translation>Change password</translation>
    </message>
    <message>
        <source>新密碼（至少 %1 個字，混用兩種以上）</source>
        <translation>New password (at least %1 characters, of two kinds or more)</translation>
    </message>
    <message>
        <source>✅ 已改密碼：%1</source>
        <translation>✅ Password changed: %1</translation>
    </message>
    <message>
        <source>設定 PIN</source>
        <translation>Set PIN</translation>
    </message>
    <message>
        <source>改 PIN</source>
        <translation>Change PIN</translation>
    </message>
    <message>
        <source>新 PIN（6～12 碼數字）</source>
        <translation>New PIN (6 to 12 digits)</translation>
    </message>
    <message>
        <source>✅ 已設定 PIN：%1</source>
        <translation>✅ PIN set: %1</translation>
    </message>
    <message>
        <source>已取消 PIN</source>
        <translation>PIN removed</translation>
    </message>
    <message>
        <source>撤銷「%1」之後，這支隨身碟就打不開這個資料夾了（不會動到隨身碟上的檔案）。

要撤銷嗎？</source>
        <translation>Once “%1” is revoked, this USB drive no longer opens the folder (the files on the drive stay as they are).

Revoke it?</translation>
    </message>
    <message>
        <source>撤銷 KEY</source>
        <translation>Revoke key</translation>
    </message>
    <message>
        <source>已撤銷 KEY「%1」</source>
        <translation>Key “%1” revoked</translation>
    </message>
    <message>
        <source>做 KEY</source>
        <translation>Make key</translation>
    </message>
    <message>
        <source>寫不進 %1：%2</source>
        <translation>Could not write to %1: %2</translation>
    </message>
    <message>
        <source>✅ KEY 做好了：%1（鑰匙資料夾 %2）。這支隨身碟插著就能打開「%3」。</source>
        <translation>✅ Key made: %1 (key folder %2). “%3” opens while this drive is plugged in.</translation>
    </message>
    <message>
        <source>插上 KEY 自動打開</source>
        <translation>Open with key</translation>
    </message>
    <message>
        <source>拔掉 KEY 自動上鎖</source>
        <translation>Lock when key removed</translation>
    </message>
    <message>
        <source>覆寫原檔（防救援軟體）</source>
        <translation>Overwrite originals</translation>
    </message>
    <message>
        <source>上鎖後防止刪除</source>
        <translation>Protect when locked</translation>
    </message>
    <message>
        <source>&#x3000;更新:%1-%2-%3</source>
        <translation> · updated %1-%2-%3</translation>
    </message>
    <message>
        <source>偵測到從別的磁碟開機的系統（Live 系統）：PIN 不能用（綁在原本那台電腦的那個帳號），請用密碼或插上 USB KEY。</source>
        <translation>Started from another disk (a live session): PINs do not work here (they belong to a user account on the original computer); use the password or plug in a USB key.</translation>
    </message>
    <message>
        <source>🔒 資料夾加密</source>
        <translation>🔒 Folder Encryption</translation>
    </message>
    <message>
        <source>檔名、內容、資料夾結構全部加密；從別的磁碟開機、用磁碟精靈也看不到。打開用密碼、PIN 或 USB KEY。</source>
        <translation>Names, contents and folder structure are all encrypted; not even a system started from another disk or disk tools can see them. Open with a password, a PIN or a USB key.</translation>
    </message>
    <message>
        <source>＋ 加密一個資料夾…</source>
        <translation>+ Encrypt a folder…</translation>
    </message>
    <message>
        <source>加入已加密的資料夾…</source>
        <translation>Add an encrypted folder…</translation>
    </message>
    <message>
        <source>加密資料夾清單</source>
        <translation>List of encrypted folders</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>從別的磁碟開機的系統（Live 系統）</source>
        <translation>A system started from another disk (a live session)</translation>
    </message>
    <message>
        <source>設定檔：%1</source>
        <translation>Settings file: %1</translation>
    </message>
    <message>
        <source>⚠ 已關閉覆寫清除：上鎖會快一點，但原檔用救援軟體可能救得回來。</source>
        <translation>⚠ Overwriting is off: locking is a little faster, but recovery tools may bring the original files back.</translation>
    </message>
    <message>
        <source>「%1」防刪除沒加上：%2</source>
        <translation>“%1” is not protected from deletion: %2</translation>
    </message>
    <message>
        <source>🛡 「%1」已防止刪除</source>
        <translation>🛡 “%1” is protected from deletion</translation>
    </message>
    <message>
        <source>「%1」已取消防止刪除</source>
        <translation>“%1” is no longer protected from deletion</translation>
    </message>
    <message>
        <source>「%1」改權限失敗：%2</source>
        <translation>Could not change the permissions of “%1”: %2</translation>
    </message>
    <message>
        <source>設定存不起來（%1）。</source>
        <translation>Could not save the settings (%1).</translation>
    </message>
    <message>
        <source>資料夾加密已經開著了（看看工作列）。</source>
        <translation>Folder Encryption is open already (look in the taskbar).</translation>
    </message>
    <message>
        <source>只是從這個清單拿掉，不會解密、也不會刪除任何檔案。
之後可以用「加入已加密的資料夾…」再加回來。
（真的不要這個資料夾了：先按「打開」解除防止刪除，再自己刪。）

%1</source>
        <translation>This only takes it off the list: nothing is decrypted or deleted.
You can add it back later with “Add an encrypted folder…”.
(To get rid of the folder: press “Open” first to lift the protection, then delete it yourself.)

%1</translation>
    </message>
    <message>
        <source>「%1」現在沒有上鎖：裡面是一般檔案，誰拿到這台電腦或這顆磁碟都看得到。
從清單拿掉以後，螢幕鎖定、睡眠和關掉程式都不會再幫它上鎖，它會一直開著。

要先上鎖再從清單移除嗎？

%2</source>
        <translation>“%1” is not locked: it holds plain files that anyone with this computer or this drive can read.
Once it is off the list, nothing locks it any more (not a screen lock, sleep or closing the program): it stays open.

Lock it first, then remove it from the list?

%2</translation>
    </message>
    <message>
        <source>上鎖再移除</source>
        <translation>Lock, then remove</translation>
    </message>
    <message>
        <source>移除，讓它開著</source>
        <translation>Remove, leave it open</translation>
    </message>
    <message>
        <source>⚠ 「%1」已從清單移除，但還是打開的：裡面的一般檔案誰都看得到，也不會再自動上鎖。</source>
        <translation>⚠ “%1” was removed from the list but is still open: anyone can read its plain files, and nothing will lock it automatically any more.</translation>
    </message>
    <message>
        <source>「%1」沒有從清單移除：正在加密／解密，做完再移除一次。</source>
        <translation>“%1” was not removed from the list: a folder is being encrypted or decrypted; remove it again when that is done.</translation>
    </message>
    <message>
        <source>「%1」已上鎖，從清單移除了。</source>
        <translation>“%1” is locked and was removed from the list.</translation>
    </message>
    <message>
        <source>「%1」沒有全部鎖好，還留在清單上：再按一次「上鎖」，鎖好了再移除。</source>
        <translation>“%1” did not lock completely and stays on the list: press “Lock” again, and remove it once it is locked.</translation>
    </message>
    <message>
        <source>&#x3000;</source>
        <translation> · </translation>
    </message>
    <message>
        <source>瀏覽「%1」</source>
        <translation>View “%1”</translation>
    </message>
    <message>
        <source>▶ 瀏覽「%1」（%2）</source>
        <translation>▶ Viewing “%1” (%2)</translation>
    </message>
    <message>
        <source>✘ 瀏覽失敗：%1</source>
        <translation>✘ Viewing failed: %1</translation>
    </message>
    <message>
        <source>👁 正在瀏覽「%1」：%2 個檔案、%3 個資料夾，在 %4。只能讀，不會寫出任何明文；按「結束瀏覽」卸載。</source>
        <translation>👁 Viewing “%1”: %2 files, %3 folders, at %4. Read only; nothing plain is written anywhere. Press “Stop viewing” to unmount.</translation>
    </message>
    <message>
        <source>👁 %1 → 結束瀏覽「%2」</source>
        <translation>👁 %1 → stopped viewing “%2”</translation>
    </message>
    <message>
        <source>「%1」還有檔案被別的程式開著；照樣結束瀏覽，那個程式再讀就會失敗。</source>
        <translation>A file of “%1” was still open in another program; the view ended anyway, and that program’s next read will fail.</translation>
    </message>
    <message>
        <source>掛載用的資料夾沒能移除：%1</source>
        <translation>The folder the view was mounted on could not be removed: %1</translation>
    </message>
    <message>
        <source>已結束瀏覽「%1」</source>
        <translation>Stopped viewing “%1”</translation>
    </message>
    <message>
        <source>「%1」的瀏覽被從外面卸載了。</source>
        <translation>The view of “%1” was unmounted from outside.</translation>
    </message>
    <message>
        <source>「%1」不見了或換成別的加密資料夾了，結束瀏覽。</source>
        <translation>“%1” is gone or is now another encrypted folder: the view ended.</translation>
    </message>
    <message>
        <source>沒有 $XDG_RUNTIME_DIR（這個使用者自己的暫存資料夾），沒地方掛載瀏覽。</source>
        <translation>There is no $XDG_RUNTIME_DIR (this user’s own runtime folder): nowhere to mount the view.</translation>
    </message>
    <message>
        <source>　👁 瀏覽中（只能讀）</source>
        <translation>　👁 being viewed (read only)</translation>
    </message>
    <message>
        <source>　👁 正在掛載瀏覽…</source>
        <translation>　👁 mounting the view…</translation>
    </message>
    <message>
        <source>結束瀏覽</source>
        <translation>Stop viewing</translation>
    </message>
    <message>
        <source>瀏覽</source>
        <translation>View</translation>
    </message>
    <message>
        <source>KEY 拔掉了</source>
        <translation>Key pulled</translation>
    </message>
    <message>
        <source>關閉程式</source>
        <translation>Closing the program</translation>
    </message>
    <message>
        <source>睡眠</source>
        <translation>Sleep</translation>
    </message>
    <message>
        <source>閒置</source>
        <translation>Idle</translation>
    </message>
    <message>
        <source>螢幕鎖定</source>
        <translation>Screen locked</translation>
    </message>
    <message>
        <source>收到結束要求</source>
        <translation>End requested</translation>
    </message>
    <message>
        <source>上鎖時先用零把原檔覆寫一次再刪掉，讓救援軟體救不回來；這要覆寫寫得回原來的位置才有用（傳統硬碟上的一般檔案系統）。</source>
        <translation>When locking, each original file is overwritten with zeros before it is deleted, so that recovery software cannot bring it back; this works only where overwriting lands on the same place (a common file system on a spinning disk).</translation>
    </message>
    <message>
        <source>「%1」：%2</source>
        <translation>“%1”: %2</translation>
    </message>
    <message>
        <source>

這些資料夾所在的地方清不掉舊的內容（覆寫還是會做，但原檔的內容可能還留在磁碟上別的地方）：
%1

要確實保護，請用整顆磁碟加密，或只用「瀏覽」讀檔、不要打開（不會寫出明文）。</source>
        <translation>

Where these folders lie, overwriting cannot remove the old content (the files are still overwritten, but their content may remain elsewhere on the disk):
%1

For real protection use full-disk encryption, or read files with “View” instead of opening the vault (it writes nothing plain).</translation>
    </message>
</context>
<context>
    <name>QtAsker</name>
    <message>
        <source>確定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>是</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>否</source>
        <translation>No</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>SessionWatch</name>
    <message>
        <source>系統匣 → 全部上鎖</source>
        <translation>Tray → locking all</translation>
    </message>
    <message>
        <source>找不到 org.freedesktop.login1（systemd-logind）：睡眠和工作階段鎖定不會自動上鎖。</source>
        <translation>No org.freedesktop.login1 (systemd-logind): sleep and session locks will not lock the folders.</translation>
    </message>
    <message>
        <source>螢幕鎖定 → 自動上鎖</source>
        <translation>Screen locked → locking</translation>
    </message>
    <message>
        <source>睡眠 → 自動上鎖</source>
        <translation>Going to sleep → locking</translation>
    </message>
    <message>
        <source>閒置 → 自動上鎖</source>
        <translation>Idle → locking</translation>
    </message>
    <message>
        <source>上鎖還沒做完，不再延後睡眠。</source>
        <translation>Locking is not done, but sleep is not held back any longer.</translation>
    </message>
    <message>
        <source>這個程式不在 logind 的工作階段裡：螢幕鎖定只從螢幕保護程式得知。</source>
        <translation>This program is not in a logind session: screen locks are learned from the screen saver only.</translation>
    </message>
    <message>
        <source>睡眠前先把打開的加密資料夾上鎖</source>
        <translation>Locking open encrypted folders before sleep</translation>
    </message>
    <message>
        <source>logind 不讓程式延後睡眠（%1）：睡眠前的上鎖可能來不及做完。</source>
        <translation>logind does not let the program delay sleep (%1): locking before sleep may not finish in time.</translation>
    </message>
    <message>
        <source>沒有工作階段 D-Bus：螢幕鎖定只從 logind 得知，閒置時間無從得知。</source>
        <translation>No session D-Bus: screen locks are learned from logind only, and idle time is unknown.</translation>
    </message>
    <message>
        <source>找不到螢幕保護程式（org.freedesktop.ScreenSaver、org.gnome.ScreenSaver）：螢幕鎖定只從 logind 得知。</source>
        <translation>No screen saver (org.freedesktop.ScreenSaver, org.gnome.ScreenSaver): screen locks are learned from logind only.</translation>
    </message>
    <message>
        <source>得不到閒置時間（沒有工作階段 D-Bus）：閒置自動上鎖無法使用。</source>
        <translation>Idle time is unavailable (no session D-Bus): locking when idle does not work.</translation>
    </message>
    <message>
        <source>螢幕保護程式不提供閒置時間（GetSessionIdleTime）：閒置自動上鎖無法使用。</source>
        <translation>The screen saver gives no idle time (GetSessionIdleTime): locking when idle does not work.</translation>
    </message>
    <message>
        <source>無法攔下結束訊號：系統結束程式時，打開的資料夾不會先上鎖。</source>
        <translation>Cannot catch the end signal: when the system ends the program, open folders are not locked first.</translation>
    </message>
</context>
<context>
    <name>ui</name>
    <message>
        <source>紀錄</source>
        <translation>Log</translation>
    </message>
    <message>
        <source>顯示輸入的內容</source>
        <translation>Show what is typed</translation>
    </message>
    <message>
        <source>放大字體</source>
        <translation>Larger text</translation>
    </message>
    <message>
        <source>縮小字體</source>
        <translation>Smaller text</translation>
    </message>
    <message>
        <source>進度</source>
        <translation>Progress</translation>
    </message>
</context>
</TS>
