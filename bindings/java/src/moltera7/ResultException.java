package moltera7;

/**
 * Thrown by {@link Result#check()}, {@link Terminal#open(String)} and
 * {@link DeviceTerminal#open(String, String)} for a call that did not
 * succeed: its result, and the system's reason behind it (which
 * {@link #toString()}, and so a stack trace, shows after the message).
 */
public final class ResultException extends RuntimeException {
    private static final long serialVersionUID = 1L;
    public final transient Result result;
    public final String reason;

    public ResultException(Result result) {
        super(result.toString());
        this.result = result;
        this.reason = result.reason;
    }

    @Override
    public String toString() {
        return reason.isEmpty() ? super.toString() : super.toString() + " (" + reason + ")";
    }
}
